#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// Ends, for the calling thread and the threads it starts meanwhile, the superuser's
// exemption from file permissions, so a root test run meets a mode of 000 as any other
// account would. Permitted capabilities stay, and the destructor restores the thread.
class FilePermissionsEnforced {
public:
    FilePermissionsEnforced()
    {
        if (geteuid() != 0) {
            m_active = true;
            return;
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        m_active = syscall(SYS_capset, &header, lowered) == 0;
        m_lowered = m_active;
    }
    ~FilePermissionsEnforced()
    {
        if (!m_lowered)
            return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &header, m_saved);
    }
    bool isActive() const { return m_active; }

    FilePermissionsEnforced(const FilePermissionsEnforced &) = delete;
    FilePermissionsEnforced &operator=(const FilePermissionsEnforced &) = delete;

private:
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
    bool m_lowered = false;
};
