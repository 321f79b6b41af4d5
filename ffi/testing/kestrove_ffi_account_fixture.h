/*
 * An account on a loopback server, for tests that drive the account objects through the C surface: the server,
 * an account put on it with a one-time-code factor (its password below), the current code, and a password
 * change made on another device. Two empty profile homes. Test programs only.
 */
#ifndef KESTROVE_FFI_ACCOUNT_FIXTURE_H
#define KESTROVE_FFI_ACCOUNT_FIXTURE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestroveTestAccount KestroveTestAccount;

/* Null when the fixture could not be made (the reason is printed). The account exists on return. */
KestroveTestAccount* kestrove_test_account_new(void);
/* The same with a passkey (the fixture's software authenticator) as the account's second factor, no one-time code. */
KestroveTestAccount* kestrove_test_account_new_with_passkey(void);
void kestrove_test_account_free(KestroveTestAccount* fixture);
/* The software authenticator's answer to WebAuthn request options (a login's or a step-up's), or to creation
 * options (a registration); valid until the next call, empty when the options hold no challenge. */
const char* kestrove_test_account_passkey_assert(KestroveTestAccount* fixture, const char* request_json);
const char* kestrove_test_account_passkey_attest(KestroveTestAccount* fixture, const char* creation_json);

const char* kestrove_test_account_server(const KestroveTestAccount* fixture);
const char* kestrove_test_account_email(const KestroveTestAccount* fixture);
const char* kestrove_test_account_password(const KestroveTestAccount* fixture);
/* The account's user id text. */
const char* kestrove_test_account_user_id(const KestroveTestAccount* fixture);
/* Absolute paths of two empty profile homes. */
const char* kestrove_test_account_home(const KestroveTestAccount* fixture);
const char* kestrove_test_account_other_home(const KestroveTestAccount* fixture);
/* The next one-time code (the server's clock moves a step on, so no code is used twice); valid until the next
 * call. */
const char* kestrove_test_account_code(KestroveTestAccount* fixture);
/* Invites `email` (a new account, role "member"): the invitation's token; valid until the next call. */
const char* kestrove_test_account_invite(KestroveTestAccount* fixture, const char* email);
/* The next one-time code of the factor set up by this "otpauth" link (as an enrolment's start gives it); valid
 * until the next call, empty when the link holds no secret. */
const char* kestrove_test_account_code_for(KestroveTestAccount* fixture, const char* otpauth_uri);
/* The account's recovery code in its display form. */
const char* kestrove_test_account_recovery_code(const KestroveTestAccount* fixture);
/* The code the server last mailed to the account (a recovery's confirmation); empty when none. Valid until the
 * next call. */
const char* kestrove_test_account_email_code(KestroveTestAccount* fixture);
/* From now on the server signs off a device only after a fresh second factor of the session that asks. */
void kestrove_test_account_require_step_up_to_revoke(KestroveTestAccount* fixture);
/* Another device changes the account's password to `password`; 0 when the server refused. */
int kestrove_test_account_change_password_elsewhere(KestroveTestAccount* fixture, const char* password);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVE_FFI_ACCOUNT_FIXTURE_H */
