-- Refuses to run while any device still holds a binding: dropping the column would lose it.
CREATE TEMP TABLE __whatsapp_mobile_rollback_guard (
    bindings_remaining INTEGER NOT NULL
        CONSTRAINT mobile_session_bindings_must_be_cleared CHECK (bindings_remaining = 0)
);
INSERT INTO __whatsapp_mobile_rollback_guard (bindings_remaining)
SELECT COUNT(*) FROM device WHERE mobile_session_binding IS NOT NULL;
DROP TABLE __whatsapp_mobile_rollback_guard;
ALTER TABLE device DROP COLUMN mobile_session_binding;
