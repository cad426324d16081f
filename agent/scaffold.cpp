#include "agent/scaffold.h"
