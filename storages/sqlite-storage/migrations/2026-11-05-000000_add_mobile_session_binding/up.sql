ALTER TABLE device ADD COLUMN mobile_session_binding BLOB;
