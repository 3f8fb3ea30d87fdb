// SPDX-License-Identifier: Apache-2.0
// SupremaInter: the scanner SDK binding. The call operations are inline in
// the header; only construction lives here.
#include "scanner/SupremaInter.h"

SupremaInter::SupremaInter() = default;
