// The worker's view of web links: the same functions the window uses.
#pragma once

#include "velmora/backend/web_links.h"
