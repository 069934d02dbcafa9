// Owns the Router's content-filter engine: built at set-up, built anew when
// SIFTER.SEM is found, and reached by local delivery and the outbound
// sessions through DeliveryServices::runContentFilter. Used by the server's
// start-up (InstallContentFilter before the Router's set-up). Never filters
// anything itself; the engine lives in server/lists.
#pragma once

namespace qn {

class Router;
class Sifter;

// Fills the Router's hooks (keeping any hook already set by chaining to it).
void InstallContentFilter();

// The engine the hooks use now (none before the Router's set-up).
Sifter* ContentFilter();
// Builds the engine anew from the rules (at set-up and on SIFTER.SEM).
void BuildContentFilter(Router& router);

}  // namespace qn
