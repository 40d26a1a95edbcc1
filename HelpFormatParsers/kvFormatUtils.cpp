#include "kvFormatUtils.h"
