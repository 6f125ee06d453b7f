// Another program run to its end, for the stand-in's --then.
#pragma once

// Runs the program argv[0], looked up as the shell would, with the
// arguments argv[1..] (argv ends with nullptr) and this process's standard
// streams, and waits for it to end. Gives its exit code (128 plus the
// signal's number when a signal ended it, as shells say), or -1 when it
// could not be started.
int run_program(char* const* argv);
