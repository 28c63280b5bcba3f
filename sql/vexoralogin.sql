-- The game's login database; the server only sets the block flag of an account.
CREATE DATABASE IF NOT EXISTS `vexoralogin` DEFAULT CHARACTER SET gbk;
USE `vexoralogin`;

CREATE TABLE IF NOT EXISTS `member` (
  `id` INT UNSIGNED NOT NULL,
  `usernick` VARCHAR(64) NOT NULL DEFAULT '',
  `block` TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `ix_nick` (`usernick`)
) ENGINE=InnoDB DEFAULT CHARSET=gbk;
