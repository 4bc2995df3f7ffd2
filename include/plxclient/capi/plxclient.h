/* Earlier name of <plxclient/plxclient.h>, kept for existing hosts. */
#include "../plxclient.h"
