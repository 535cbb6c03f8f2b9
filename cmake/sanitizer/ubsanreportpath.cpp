// Linked into every executable of a GCC build with AddressSanitizer and
// UndefinedBehaviorSanitizer (cmake/Sanitizers.cmake).
//
// GCC links the two as libasan.so and libubsan.so, each with a copy of the sanitizers'
// common runtime, and both export its interface. UBSan parses log_path from
// UBSAN_OPTIONS, but its call that opens the report file binds to ASan's copy, loaded
// first: ASan's reports go there, while UBSan's own copy keeps writing to stderr. This
// hands UBSan's own copy the path the options name with ".ubsan" after it, so that its
// reports go where the options say, as the other sanitizers' do, into a file of their
// own: each copy opens its file afresh, emptying it, and a LeakSanitizer report at the
// exit of a process that recovers from undefined behaviour would erase UBSan's. Those who
// read the reports (tests/support/sanitizerlogs.h) read both.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

// As the sanitizers' flag parser separates options.
bool separates(char c)
{
    return c == ' ' || c == ',' || c == ':' || c == '\n' || c == '\t' || c == '\r';
}

// The last log_path of the options, as the sanitizer takes it (of two values the later
// wins; a value may be quoted); empty when none.
std::string lastLogPath(const char *options)
{
    std::string found;
    const char *at = options;
    while (*at) {
        while (*at && separates(*at))
            ++at;
        const char *name = at;
        while (*at && *at != '=' && !separates(*at))
            ++at;
        const std::string key(name, size_t(at - name));
        if (*at != '=')
            continue;
        ++at;
        std::string value;
        if (*at == '"' || *at == '\'') {
            const char quote = *at++;
            const char *start = at;
            while (*at && *at != quote)
                ++at;
            value.assign(start, size_t(at - start));
            if (*at)
                ++at;
        } else {
            const char *start = at;
            while (*at && !separates(*at))
                ++at;
            value.assign(start, size_t(at - start));
        }
        if (key == "log_path")
            found = value;
    }
    return found;
}

// Before main: a report may come from any later point, a static constructor's included.
[[gnu::constructor]] void sendUbsanReportsWhereTheOptionsSay()
{
    const char *options = std::getenv("UBSAN_OPTIONS");
    if (!options)
        return;
    std::string path = lastLogPath(options);
    if (path.empty())
        return;
    // The standard streams are no files: both copies may write there.
    if (path != "stderr" && path != "stdout")
        path += ".ubsan";
    // Only a runtime already loaded: UBSan's own copy, not the one the process binds to.
    void *ubsan = ::dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!ubsan)
        return;
    using SetReportPath = void (*)(const char *);
    if (const auto setReportPath = reinterpret_cast<SetReportPath>(::dlsym(ubsan, "__sanitizer_set_report_path")))
        setReportPath(path.c_str());
    ::dlclose(ubsan);
}

}  // namespace
