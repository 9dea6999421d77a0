# app: the desktop's work without a window system: the command table and
# argument reading, the daemon launcher, the tray's actions, and AppHandle,
# the interface through which they reach windows and the front end (the
# shell implements it; tests use a fake).
corvanta_module(app DEPS corvanta_json corvanta_http corvanta_process corvanta_files corvanta_text
  corvanta_log corvanta_runtime corvanta_crypto Boost::headers)
corvanta_json_records(corvanta_desktop_app ${CMAKE_CURRENT_LIST_DIR}/command_args.schema
  corvanta::desktop::app "app/command_args.h")
