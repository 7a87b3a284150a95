// A shared library that is no strategy plug-in: it lacks the entry point.
extern "C" int testplug_no_entry_marker() { return 7; }
