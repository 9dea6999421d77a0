# qa_tools: the QA tools' tunnel table.
corvanta_module(qa_tools DEPS corvanta_files corvanta_log corvanta_text corvanta_json corvanta_process corvanta_runtime)
