// The precompiled headers are built from this target; it has no code of its own.
