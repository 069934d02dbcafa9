// Owns the Router's content-filter engine: built at set-up, built anew when
// SIFTER.SEM is found, and reached by local delivery and the outbound
// sessions through DeliveryServices::filter. Used by the server's
// start-up (the engine's table). Never filters
// anything itself; the engine lives in server/lists.
#pragma once

#include <memory>

namespace qn {

class Router;
class DeliveryModule;
class Sifter;

// The engine's set-up step for the mail run's filter services.
std::unique_ptr<DeliveryModule> MakeContentFilterDelivery(Router& router);

// The engine the hooks use now (none before the Router's set-up).
Sifter* ContentFilter();
// Builds the engine anew from the rules (at set-up and on SIFTER.SEM).
void BuildContentFilter(Router& router);

}  // namespace qn
