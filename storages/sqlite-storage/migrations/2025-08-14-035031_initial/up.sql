CREATE TABLE identities (
    address TEXT NOT NULL PRIMARY KEY,
    key BLOB NOT NULL
);
CREATE TABLE sessions (
    address TEXT NOT NULL PRIMARY KEY,
    record BLOB NOT NULL
);
CREATE TABLE prekeys (
    id INTEGER NOT NULL PRIMARY KEY,
    key BLOB NOT NULL,
    uploaded BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE sender_keys (
    address TEXT NOT NULL PRIMARY KEY,
    record BLOB NOT NULL
);
CREATE TABLE app_state_keys (
    key_id BLOB NOT NULL PRIMARY KEY,
    key_data BLOB NOT NULL
);
CREATE TABLE app_state_versions (
    name TEXT NOT NULL PRIMARY KEY,
    state_data BLOB NOT NULL
);
CREATE TABLE app_state_mutation_macs (
    name TEXT NOT NULL,
    version BIGINT NOT NULL,
    index_mac BLOB NOT NULL,
    value_mac BLOB NOT NULL,
    PRIMARY KEY (name, index_mac)
);
CREATE TABLE device (
    lid TEXT NOT NULL PRIMARY KEY,
    pn TEXT NOT NULL,
    registration_id INTEGER NOT NULL,
    noise_key BLOB NOT NULL,
    identity_key BLOB NOT NULL,
    signed_pre_key BLOB NOT NULL,
    signed_pre_key_id INTEGER NOT NULL,
    signed_pre_key_signature BLOB NOT NULL,
    adv_secret_key BLOB NOT NULL,
    account BLOB,
    push_name TEXT NOT NULL DEFAULT '',
    app_version_primary INTEGER NOT NULL DEFAULT 0,
    app_version_secondary INTEGER NOT NULL DEFAULT 0,
    app_version_tertiary BIGINT NOT NULL DEFAULT 0,
    app_version_last_fetched_ms BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE signed_prekeys (
    id INTEGER NOT NULL PRIMARY KEY,
    record BLOB NOT NULL
);
