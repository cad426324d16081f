#include "agent/tool_registry.h"
