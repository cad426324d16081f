#include "agent/decompose.h"
