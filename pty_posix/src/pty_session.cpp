#include "pty_posix/pty_session.h"
