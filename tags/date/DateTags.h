// The function-style date tags (`_date_msec` ... `date_gmttolocal`) and the registration of the date
// group: the `date` and `duration` types first, then the 23 tags, all in module "DateTags". The group
// is registered late in the master list, so these are the definitions in force for their names.
#pragma once

namespace orvik {

class TagRegistry;

void DateTags_Register(TagRegistry* registry);

}  // namespace orvik
