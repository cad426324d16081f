#include "agent/result_review.h"
