# The host's core: modules, patches, MIDI and the scheduler, with no audio files, no JACK, no dynamic loading
# needed and no command line. The host library (host/CMakeLists.txt) is this and the rest; the browser build
# (web/CMakeLists.txt) links this alone. Paths are from host/.
set(VX_HOST_CORE_SOURCES
  modules/module_library.cpp
  modules/pin_info.cpp
  modules/pin_table_cache.cpp
  modules/shared_tables.cpp
  modules/instance.cpp
  modules/module_locator.cpp
  patch/patch_parser.cpp
  midi/midi_section_parser.cpp
  name_match.cpp
  modules/bound_instance.cpp
  patch/patch_binding.cpp
  midi/midi_binding.cpp
  midi/voice_controller.cpp
  midi/midi_file.cpp
  run/scheduler.cpp
  run/scheduler_inputs.cpp
  run/scheduler_batch.cpp
  run/voice_threads.cpp
  files/trace_writer.cpp)
