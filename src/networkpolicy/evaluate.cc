/*
 * Runs the verdict pipeline with the Controller itself supplying every tier.
 */
#include "networkpolicy/evaluate.h"

#include "networkpolicy/controller.h"

namespace quellbar {

bool Controller::evaluatePacket(const Context& ctx, const packet& p) const {
  return evaluatePacketWith(*this, ctx, p);
}

}  // namespace quellbar
