#include "song/OstinaroCyclic.h"
