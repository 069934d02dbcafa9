// Builds the Router's content-filter engine (Router::ContentFilter) at
// set-up and anew when SIFTER.SEM is found; local delivery and the outbound
// sessions reach it through DeliveryServices::filter. Used by the server's
// start-up (the engine's table). Never filters anything itself; the engine
// lives in server/filter.
#pragma once

#include <memory>

namespace qn {

class Router;
class DeliveryModule;

// The engine's set-up step for the mail run's filter services.
std::unique_ptr<DeliveryModule> MakeContentFilterDelivery(Router& router);

// Builds the engine anew from the rules (at set-up and on SIFTER.SEM).
void BuildContentFilter(Router& router);

}  // namespace qn
