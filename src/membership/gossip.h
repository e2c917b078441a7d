#pragma once

// Gossip, state exchange and random member choice are members of
// Membership (memberlist.h), implemented in gossip.cc; the free helpers
// they use are declared there too.

#include "membership/memberlist.h"
