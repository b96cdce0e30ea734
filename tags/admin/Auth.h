// Demanding a login and managing users and group membership: auth and auth_admin fail the request
// with -9963 (the 401 reply) for an anonymous visitor or a non-administrator; the admin_ tags read the
// current user and change the security tables of the internal database.
//
// Who may change what: an administrator anything; the administrator of a group that group's members;
// the administrator of any group may create users; anyone who gives a user's old password may change
// it. Refusals and missing rows answer false, never a failure. Names go into statements escaped;
// passwords are stored as their MD5 digest and never logged. A change reaches the user cache at once.
//
// Function tags of the request's thread; statements are serialised by the storage manager. A check
// followed by an insert (a new user, a new membership) is not atomic.
#pragma once

namespace orvik {

class TagRegistry;

class Auth {
public:
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
