# The host runtime's sources, in one list for its library and for the fuzz build, which compiles them
# again with its own instrumentation.
set(QV_HOST_SOURCE_NAMES
  event_loop.cpp ports.cpp line_output.cpp host.cpp driver_errors.cpp scaling.cpp
  tag_engineering.cpp publish_filter.cpp
  utf8_text.cpp tag_placement.cpp word_protection.cpp
  tags_reload.cpp config_diff.cpp
  ini_store.cpp driver_key_ranges.cpp line_supervision.cpp
  typed_text.cpp unit_types.cpp write_rules.cpp value_format.cpp did_you_mean.cpp
  config_loader.cpp config_sections.cpp tag_runner.cpp tag_quality.cpp loop_wake.cpp read_pacer.cpp
  host_line_timing.cpp)
