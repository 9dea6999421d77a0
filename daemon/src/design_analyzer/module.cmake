# The design store: uploaded page designs, their analysis into a design spec
# and starter components generated from a spec.
corvanta_module(design_analyzer DEPS corvanta_daemon_state corvanta_daemon_events corvanta_crypto corvanta_files
                corvanta_json corvanta_text corvanta_protocol
                TEST_DEPS corvanta_testkit_daemon)
