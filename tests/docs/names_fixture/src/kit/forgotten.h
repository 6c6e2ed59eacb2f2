// kit/forgotten.h -- a header the fixture's page leaves out: the complete
// check of check_names.cmake must fail on it.
#pragma once
int fixture_forgotten();
