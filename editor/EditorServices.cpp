// The least of the processor operations the main window uses, until their owning units provide them.
#include "engine/OstinaroProcessor.h"

#include <algorithm>

//==================================================================================================
