DROP TABLE msg_secrets;
