#include "agent/conversation_memory.h"
