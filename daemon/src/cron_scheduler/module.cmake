# cron_scheduler: the bots' cron jobs, the cron expression reader and the
# 60-second tick that records their runs in the state database.
corvanta_module(cron_scheduler DEPS corvanta_database corvanta_daemon_events corvanta_protocol corvanta_crypto
                corvanta_log corvanta_runtime corvanta_text Boost::headers
                TEST_DEPS corvanta_testkit)
