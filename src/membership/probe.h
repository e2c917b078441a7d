#pragma once

// Probing is part of Membership (memberlist.h), implemented in probe.cc:
// probe, probeNode, the registry of pending probes and the answers to
// pings, indirect pings, acks and nacks.

#include "membership/memberlist.h"
