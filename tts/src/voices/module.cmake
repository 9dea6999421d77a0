find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
corvanta_module(voices DEPS corvanta_tts_error corvanta_log corvanta_text PkgConfig::LIBZIP)
