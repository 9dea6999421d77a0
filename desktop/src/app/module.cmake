# app: the desktop's work without a window system: the command table and
# argument reading, the daemon launcher, the tray's actions, the managed
# state, the embedded configuration and the start-up steps, and AppHandle,
# the interface through which they reach windows and the front end (the
# shell implements it; tests use a fake).
corvanta_module(app DEPS corvanta_json corvanta_http corvanta_process corvanta_files corvanta_text
  corvanta_log corvanta_runtime corvanta_crypto corvanta_crash_report corvanta_config Boost::headers
  corvanta_sqlite corvanta_cloud_client corvanta_git_runner corvanta_project_registry
  corvanta_desktop_designer corvanta_desktop_reviewer_commands corvanta_desktop_reviewer_billing
  corvanta_desktop_reviewer_cloud corvanta_desktop_reviewer_enterprise corvanta_desktop_reviewer_findings
  corvanta_desktop_reviewer_post)
if(TARGET whisper)
  target_link_libraries(corvanta_desktop_app PRIVATE whisper)
  target_compile_definitions(corvanta_desktop_app PRIVATE CORVANTA_HAVE_WHISPER=1)
endif()
corvanta_json_records(corvanta_desktop_app ${CMAKE_CURRENT_LIST_DIR}/command_args.schema
  corvanta::desktop::app "app/command_args.h")
# the window icon's pixels, drawn when the program is built, and the same
# icon as a PNG file for the desktop entry and the tray
add_executable(corvanta_icon_pixels ${CMAKE_CURRENT_LIST_DIR}/../../tools/icon_pixels.cpp)
set(icon_source ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon.cpp)
set(desktop_icon_png ${CMAKE_CURRENT_BINARY_DIR}/generated/com.corvanta.app.png)
add_custom_command(
  OUTPUT ${icon_source} ${desktop_icon_png}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND corvanta_icon_pixels ${icon_source} ${desktop_icon_png}
  DEPENDS corvanta_icon_pixels
  COMMENT "Drawing the window icon"
  VERBATIM)
target_sources(corvanta_desktop_app PRIVATE ${icon_source})
