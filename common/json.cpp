// The one home of the JSON library's heavy templates (see json.h).
#define QUORVEL_JSON_INSTANTIATE
#include "common/json.h"
