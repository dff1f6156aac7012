# Session supervision: reconnect policy, verdict, traffic and telemetry
# files, route decisions and reports, reconnect log lines and the liveness
# roll-up, connection epochs and session end.
zephlin_library(zsupervision
  SOURCES
    supervision_clock.cpp
    json_text.cpp
    host_check.cpp
    epoch.cpp
    session_end.cpp
    reconnect_policy.cpp
    reconnect_state.cpp
    session_traffic.cpp
    reconnect_log.cpp
    alive_rollup.cpp
    liveness_pending.cpp
    telemetry.cpp
    route_decision.cpp
    route_report.cpp
    method_answers.cpp
  DEPS zstatefile zroutelog zplatformmode zbase fmt::fmt nlohmann_json::nlohmann_json)
zephlin_test(zsupervision_test
  SOURCES
    json_text_test.cpp
    host_check_test.cpp
    epoch_test.cpp
    session_end_test.cpp
    reconnect_policy_test.cpp
    reconnect_state_test.cpp
    session_traffic_test.cpp
    reconnect_log_test.cpp
    alive_rollup_test.cpp
    liveness_pending_test.cpp
    telemetry_test.cpp
    route_decision_test.cpp
    route_report_test.cpp
  DEPS zsupervision)
