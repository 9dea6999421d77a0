// The one source of the targets that own the shared precompiled headers
// (cmake/Corvanta.cmake): they exist to build the headers, not code.
