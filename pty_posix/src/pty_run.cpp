#include "pty_posix/pty_run.h"
