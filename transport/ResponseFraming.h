#pragma once

// The name the reading loops know the response parser by: the framing of the read.
#include "transport/ResponseParser.h"
