# shell: the window system: GtkApplication "com.corvanta.app" (one instance
# over D-Bus, corvanta:// links), window "main" with its WebKitGTK view
# serving the built-in front end under the corvanta scheme, the
# window.__corvanta bridge, the tray indicator and the close handler. The
# only module that includes GTK, WebKitGTK and ayatana-appindicator.
pkg_check_modules(GTK REQUIRED gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
corvanta_module(shell DEPS corvanta_desktop_app corvanta_desktop_assets corvanta_runtime corvanta_log corvanta_json
  corvanta_files corvanta_process corvanta_crypto NO_PCH)
target_include_directories(${CORVANTA_MODULE_TARGET} SYSTEM PRIVATE ${GTK_INCLUDE_DIRS})
target_compile_options(${CORVANTA_MODULE_TARGET} PRIVATE ${GTK_CFLAGS_OTHER})
target_link_libraries(${CORVANTA_MODULE_TARGET} PRIVATE ${GTK_LINK_LIBRARIES})
if(TARGET desktop_shell_tests)
  # the tests drive the window through the X server as a user would
  pkg_check_modules(X11 REQUIRED x11 xtst)
  target_link_libraries(desktop_shell_tests PRIVATE ${X11_LINK_LIBRARIES})
  # and read the icon files with the window system's own image loader
  target_include_directories(desktop_shell_tests SYSTEM PRIVATE ${GTK_INCLUDE_DIRS})
  target_link_libraries(desktop_shell_tests PRIVATE ${GTK_LINK_LIBRARIES})
endif()
if(TARGET desktop_shell_tests)
  target_link_libraries(desktop_shell_tests PRIVATE corvanta_http)
endif()
