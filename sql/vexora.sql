-- The game's player database; the server only reads current nicknames from it.
CREATE DATABASE IF NOT EXISTS `vexora` DEFAULT CHARACTER SET gbk;
USE `vexora`;

CREATE TABLE IF NOT EXISTS `userinfo` (
  `UserSN` INT UNSIGNED NOT NULL,
  `UserNick` VARCHAR(64) NULL DEFAULT NULL,
  PRIMARY KEY (`UserSN`)
) ENGINE=InnoDB DEFAULT CHARSET=gbk;
