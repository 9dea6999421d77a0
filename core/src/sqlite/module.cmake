# sqlite: connections over SQLiteCpp with each database's flags and pragmas,
# column readers that name the column they refuse, and the one migration
# runner of the system's SQLite files.
corvanta_module(sqlite DEPS corvanta_files corvanta_log SQLiteCpp)
