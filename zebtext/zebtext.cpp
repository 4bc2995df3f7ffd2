#include "zebtext/zebtext.h"

// Placeholder until the message-text library lands.
