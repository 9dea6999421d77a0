# dev_server: the project dev servers the daemon starts on free ports, how a
# project is served (marker files) and port rewriting in project files.
corvanta_module(dev_server DEPS corvanta_process corvanta_text corvanta_log corvanta_files Boost::headers)
