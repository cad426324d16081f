#include "agent/call_recovery.h"
