// wmain: the whole run is run_host.
#include "host/host_entry.h"

#include "host/host_run.h"

int wmain(int argc, wchar_t** argv) { return corvane::host::run_host(argc, argv); }
