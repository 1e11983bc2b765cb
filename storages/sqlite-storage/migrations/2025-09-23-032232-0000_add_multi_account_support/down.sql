CREATE TABLE device_old (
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
INSERT OR IGNORE INTO device_old (lid, pn, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_signature, adv_secret_key, account, push_name, app_version_primary, app_version_secondary, app_version_tertiary, app_version_last_fetched_ms)
SELECT lid, pn, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_signature, adv_secret_key, account, push_name, app_version_primary, app_version_secondary, app_version_tertiary, app_version_last_fetched_ms FROM device WHERE id = 1;
DROP TABLE device;
ALTER TABLE device_old RENAME TO device;

CREATE TABLE identities_old (
    address TEXT NOT NULL PRIMARY KEY,
    key BLOB NOT NULL
);
INSERT OR IGNORE INTO identities_old (address, key) SELECT address, key FROM identities WHERE device_id = 1;
DROP TABLE identities;
ALTER TABLE identities_old RENAME TO identities;

CREATE TABLE sessions_old (
    address TEXT NOT NULL PRIMARY KEY,
    record BLOB NOT NULL
);
INSERT OR IGNORE INTO sessions_old (address, record) SELECT address, record FROM sessions WHERE device_id = 1;
DROP TABLE sessions;
ALTER TABLE sessions_old RENAME TO sessions;

CREATE TABLE prekeys_old (
    id INTEGER NOT NULL PRIMARY KEY,
    key BLOB NOT NULL,
    uploaded BOOLEAN NOT NULL DEFAULT FALSE
);
INSERT OR IGNORE INTO prekeys_old (id, key, uploaded) SELECT id, key, uploaded FROM prekeys WHERE device_id = 1;
DROP TABLE prekeys;
ALTER TABLE prekeys_old RENAME TO prekeys;

CREATE TABLE sender_keys_old (
    address TEXT NOT NULL PRIMARY KEY,
    record BLOB NOT NULL
);
INSERT OR IGNORE INTO sender_keys_old (address, record) SELECT address, record FROM sender_keys WHERE device_id = 1;
DROP TABLE sender_keys;
ALTER TABLE sender_keys_old RENAME TO sender_keys;

CREATE TABLE signed_prekeys_old (
    id INTEGER NOT NULL PRIMARY KEY,
    record BLOB NOT NULL
);
INSERT OR IGNORE INTO signed_prekeys_old (id, record) SELECT id, record FROM signed_prekeys WHERE device_id = 1;
DROP TABLE signed_prekeys;
ALTER TABLE signed_prekeys_old RENAME TO signed_prekeys;

CREATE TABLE app_state_keys_old (
    key_id BLOB NOT NULL PRIMARY KEY,
    key_data BLOB NOT NULL
);
INSERT OR IGNORE INTO app_state_keys_old (key_id, key_data) SELECT key_id, key_data FROM app_state_keys WHERE device_id = 1;
DROP TABLE app_state_keys;
ALTER TABLE app_state_keys_old RENAME TO app_state_keys;

CREATE TABLE app_state_versions_old (
    name TEXT NOT NULL PRIMARY KEY,
    state_data BLOB NOT NULL
);
INSERT OR IGNORE INTO app_state_versions_old (name, state_data) SELECT name, state_data FROM app_state_versions WHERE device_id = 1;
DROP TABLE app_state_versions;
ALTER TABLE app_state_versions_old RENAME TO app_state_versions;

CREATE TABLE app_state_mutation_macs_old (
    name TEXT NOT NULL,
    version BIGINT NOT NULL,
    index_mac BLOB NOT NULL,
    value_mac BLOB NOT NULL,
    PRIMARY KEY (name, index_mac)
);
INSERT OR IGNORE INTO app_state_mutation_macs_old (name, version, index_mac, value_mac) SELECT name, version, index_mac, value_mac FROM app_state_mutation_macs WHERE device_id = 1;
DROP TABLE app_state_mutation_macs;
ALTER TABLE app_state_mutation_macs_old RENAME TO app_state_mutation_macs;
