#include "net/Transport_SocketIO.h"
