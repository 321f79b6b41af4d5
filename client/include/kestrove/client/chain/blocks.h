// The old place of blocks/blocks.h, kept while links.cpp still names it; it goes once links.cpp includes
// "kestrove/client/chain/blocks/blocks.h".
#pragma once

#include "kestrove/client/chain/blocks/blocks.h"
