#include "agent/answer_verifier.h"
