// The host's entry: the program name and ten wide-string arguments; the exit code.
#pragma once

int wmain(int argc, wchar_t** argv);
