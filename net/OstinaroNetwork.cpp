// The processor's network glue: session control, sent and received chunks and peers.
#include "engine/OstinaroProcessor.h"
