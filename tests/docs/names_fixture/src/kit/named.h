// kit/named.h -- a header the fixture's page names.
#pragma once
int fixture_named();
